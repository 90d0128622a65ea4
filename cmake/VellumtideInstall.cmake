# What `cmake --install BUILD --prefix PREFIX` puts below PREFIX (scripts/install.sh runs it):
#   bin/vellumtide                                      the program, run path $ORIGIN/../lib/vellumtide
#   lib/vellumtide/                                     the llama.cpp libraries it links, run path $ORIGIN
#   share/applications/<id>.desktop                     its entry in the desktop's launcher
#   share/icons/hicolor/{scalable,NxN}/apps/<id>.{svg,png}  its icon
#   share/metainfo/<id>.metainfo.xml                    what software centres show of it
#   lib/vellumtide/install_manifest.txt                 every file above, relative to PREFIX
#   lib/vellumtide/install_folders.txt                  the folders below PREFIX the installs made
# Everything else it runs on comes from the system (Qt with its QML modules and plugins, the
# libraries of scripts/debian-packages.txt); its own QML, symbols and information keys are
# compiled in. The two lists are what `scripts/install.sh --uninstall` removes; an install into a
# DESTDIR (a package being made) writes neither. They lie beside the libraries, not in
# share/vellumtide: for an install into ~/.local that is the user's own data folder, which the
# user may remove to forget everything.

set(vt_install_bin "bin")
set(vt_install_lib "lib/vellumtide")
set(vt_install_applications "share/applications")
set(vt_install_metainfo "share/metainfo")
set(vt_install_record "${vt_install_lib}")
# Where installs of earlier versions left the record: an install merges it into its own.
set(vt_install_older_record "share/vellumtide")
set(vt_icon_sizes 16 22 24 32 48 64 128 256 512)
set(vt_install_icons "share/icons/hicolor/scalable/apps")
foreach(size IN LISTS vt_icon_sizes)
  list(APPEND vt_install_icons "share/icons/hicolor/${size}x${size}/apps")
endforeach()
set(vt_desktop_sources "${PROJECT_SOURCE_DIR}/src/shell/desktop")
set(vt_desktop_out "${CMAKE_BINARY_DIR}/desktop")

# The steps below run at install time (cmake/VellumtideInstallSteps.cmake); the first one, before
# any file is copied, notes the folders below the prefix that are not there yet.
install(CODE "include(\"${CMAKE_CURRENT_LIST_DIR}/VellumtideInstallSteps.cmake\")
  vt_install_note_folders(${vt_install_bin} ${vt_install_lib} ${vt_install_applications} ${vt_install_metainfo}
                          ${vt_install_icons})")

# The program. Its build copy finds llama.cpp in the cache scripts/setup.sh filled, through two
# run path entries (the build's and the link option's): the installed copy gets one of its own.
install(PROGRAMS "$<TARGET_FILE:vellumtide>" DESTINATION "${vt_install_bin}")
install(CODE "vt_install_set_runpath(\"${vt_install_bin}/vellumtide\" \"\$ORIGIN/../lib/vellumtide\")")

# The llama.cpp libraries: each file with the name it is loaded by (the SONAME link). The copies
# keep the run path of the folder they were built in, which is gone: they look beside themselves.
set(vt_llama_files "")
foreach(vt_lib IN ITEMS VT_LLAMA_LIB VT_GGML_LIB VT_GGML_BASE_LIB VT_GGML_CPU_LIB)
  get_filename_component(vt_lib_name "${${vt_lib}}" NAME)
  file(GLOB vt_lib_versions "${VELLUMTIDE_LLAMA_PREFIX}/lib/${vt_lib_name}.*")
  if(NOT vt_lib_versions)
    message(FATAL_ERROR "no versioned file of ${${vt_lib}} to install")
  endif()
  list(APPEND vt_llama_files ${vt_lib_versions})
endforeach()
install(FILES ${vt_llama_files} DESTINATION "${vt_install_lib}")
foreach(vt_file IN LISTS vt_llama_files)
  if(NOT IS_SYMLINK "${vt_file}")
    get_filename_component(vt_name "${vt_file}" NAME)
    install(CODE "vt_install_set_runpath(\"${vt_install_lib}/${vt_name}\" \"\$ORIGIN\")")
  endif()
endforeach()

# The icon: the SVG as it is, and PNG files of the usual sizes drawn from it at build time.
qt_add_executable(vt_render_icon "${vt_desktop_sources}/RenderIcon.cpp")
target_link_libraries(vt_render_icon PRIVATE Qt6::Gui Qt6::Svg)
set(vt_icon_pngs "")
set(vt_icon_args "")
foreach(size IN LISTS vt_icon_sizes)
  set(png "${vt_desktop_out}/icons/${size}/${VELLUMTIDE_DESKTOP_ID}.png")
  list(APPEND vt_icon_pngs "${png}")
  list(APPEND vt_icon_args ${size} "${png}")
  file(MAKE_DIRECTORY "${vt_desktop_out}/icons/${size}")
endforeach()
# A sanitizer build's tool would report the toolkit's allocations kept until exit as leaks.
add_custom_command(OUTPUT ${vt_icon_pngs}
  COMMAND "${CMAKE_COMMAND}" -E env ASAN_OPTIONS=detect_leaks=0
          "$<TARGET_FILE:vt_render_icon>" "${vt_desktop_sources}/vellumtide.svg" ${vt_icon_args}
  DEPENDS vt_render_icon "${vt_desktop_sources}/vellumtide.svg"
  COMMENT "Drawing the application's icon")
add_custom_target(vt_app_icons DEPENDS ${vt_icon_pngs})
# Whatever builds the program builds what its install copies.
add_dependencies(vellumtide vt_app_icons)
install(FILES "${vt_desktop_sources}/vellumtide.svg" DESTINATION "share/icons/hicolor/scalable/apps"
  RENAME "${VELLUMTIDE_DESKTOP_ID}.svg")
foreach(size IN LISTS vt_icon_sizes)
  install(FILES "${vt_desktop_out}/icons/${size}/${VELLUMTIDE_DESKTOP_ID}.png"
    DESTINATION "share/icons/hicolor/${size}x${size}/apps")
endforeach()

# The AppStream metadata (with the release of the version this build carries), and the desktop
# entry, whose Exec names the program where this install puts it.
set(VT_DESKTOP_ID "${VELLUMTIDE_DESKTOP_ID}")
vt_configure_metainfo("${vt_desktop_sources}/vellumtide.metainfo.xml.in"
  "${vt_desktop_out}/${VELLUMTIDE_DESKTOP_ID}.metainfo.xml")
install(FILES "${vt_desktop_out}/${VELLUMTIDE_DESKTOP_ID}.metainfo.xml" DESTINATION "${vt_install_metainfo}")
set(VT_EXEC "@VT_EXEC@")  # filled in at install time
configure_file("${vt_desktop_sources}/vellumtide.desktop.in" "${vt_desktop_out}/vellumtide.desktop.in" @ONLY)
install(CODE "vt_install_desktop_entry(\"${vt_desktop_out}/vellumtide.desktop.in\"
  \"${vt_install_applications}/${VELLUMTIDE_DESKTOP_ID}.desktop\" \"${vt_install_bin}/vellumtide\")")

# Last: the record of what this install put there.
install(CODE "vt_install_record(\"${vt_install_record}\" \"${vt_install_older_record}\")")
