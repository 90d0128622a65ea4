# The steps of `cmake --install` that copying files does not do, included by the install script
# (cmake/VellumtideInstall.cmake says where each runs). Paths are relative to the prefix.

set(vt_install_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# vt_install_note_folders(FOLDER...): notes in vt_made_folders each of FOLDER and the folders
# above it, below the prefix, that do not exist yet.
function(vt_install_note_folders)
  set(made "")
  foreach(folder IN LISTS ARGN)
    while(NOT folder STREQUAL "" AND NOT IS_DIRECTORY "${vt_install_root}/${folder}")
      list(APPEND made "${folder}")
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES made)
  set(vt_made_folders "${made}" PARENT_SCOPE)
endfunction()

# vt_install_set_runpath(FILE RUNPATH): the installed FILE's run path becomes RUNPATH alone; a
# file without one keeps none.
function(vt_install_set_runpath file runpath)
  set(copy "${vt_install_root}/${file}")
  file(READ_ELF "${copy}" RUNPATH old_runpath RPATH old_rpath)
  if(old_runpath OR old_rpath)
    file(RPATH_SET FILE "${copy}" NEW_RPATH "${runpath}")
  endif()
endfunction()

# vt_install_desktop_entry(TEMPLATE ENTRY PROGRAM): installs the desktop entry ENTRY from
# TEMPLATE, its Exec naming PROGRAM below the final prefix (without DESTDIR), quoted as the
# format asks: in double quotes with " ` $ \ escaped, then \ and % doubled as in every value.
function(vt_install_desktop_entry template entry program)
  set(exec "${CMAKE_INSTALL_PREFIX}/${program}")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
  string(REPLACE "%" "%%" exec "${exec}")
  file(READ "${template}" text)
  string(REPLACE "@VT_EXEC@" "${exec}" text "${text}")
  # Written under a name of this install alone (installs from one build into other prefixes may
  # run at once), then installed as every other file is.
  get_filename_component(name "${entry}" NAME)
  get_filename_component(folder "${entry}" DIRECTORY)
  string(RANDOM LENGTH 16 token)
  get_filename_component(template_folder "${template}" DIRECTORY)
  set(staged "${template_folder}/staged-${token}")
  file(WRITE "${staged}/${name}" "${text}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${folder}" TYPE FILE FILES "${staged}/${name}")
  file(REMOVE_RECURSE "${staged}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# vt_install_record(FOLDER OLDER): writes FOLDER/install_manifest.txt (every file installed) and
# FOLDER/install_folders.txt (the folders the installs made), merged with what an earlier install
# recorded there or, as earlier versions did, in OLDER: files it installed that this one does not
# are still there to be removed, and folders it made are its own still. A record in OLDER is gone
# once merged. Nothing for an install into a DESTDIR (a package being made: its package manager
# keeps that record).
function(vt_install_record folder older)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  set(root "${CMAKE_INSTALL_PREFIX}")
  set(manifest "${root}/${folder}/install_manifest.txt")
  set(folders "${root}/${folder}/install_folders.txt")
  set(files "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    file(RELATIVE_PATH file "${root}" "${file}")
    list(APPEND files "${file}")
  endforeach()
  set(made "${vt_made_folders}")
  foreach(record IN ITEMS "${folder}" "${older}")
    if(EXISTS "${root}/${record}/install_manifest.txt")
      file(STRINGS "${root}/${record}/install_manifest.txt" earlier)
      foreach(file IN LISTS earlier)
        if(EXISTS "${root}/${file}" OR IS_SYMLINK "${root}/${file}")
          list(APPEND files "${file}")
        endif()
      endforeach()
    endif()
    if(EXISTS "${root}/${record}/install_folders.txt")
      file(STRINGS "${root}/${record}/install_folders.txt" earlier)
      list(APPEND made ${earlier})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(REMOVE_DUPLICATES made)
  list(JOIN files "\n" files)
  list(JOIN made "\n" made)
  file(MAKE_DIRECTORY "${root}/${folder}")
  file(WRITE "${manifest}" "${files}\n")
  file(WRITE "${folders}" "${made}\n")
  file(REMOVE "${root}/${older}/install_manifest.txt" "${root}/${older}/install_folders.txt")
  message(STATUS "Recorded: ${manifest}")
endfunction()
