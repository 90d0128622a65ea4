# The application's version and what carries it: the information key CFBundleShortVersionString
# (what --version prints, what the update check compares with the feed, what analytics report)
# and the release entry of the AppStream metadata. The version is the project's own
# (project(VERSION) in the top CMakeLists.txt), taken again at every configure, so that a build
# folder made before a `git pull` of a new version builds the new one (ninja configures again when
# CMakeLists.txt changes). A version given on the command line
# (-DVELLUMTIDE_INFO_CFBundleShortVersionString=...) is kept until another is given; an empty one
# goes back to the project's.
#
# Include it after VellumtideHelpers, where the version key is declared; VELLUMTIDE_VERSION is then
# the version the build carries. VELLUMTIDE_RELEASE_DATE is the day the project's version was
# released (YYYY-MM-DD), set beside it.

set(vt_version_key VELLUMTIDE_INFO_CFBundleShortVersionString)
# The cache keeps the version this file filled in from the project (VT_VERSION_FROM_PROJECT, empty
# when one was given): a cached version that differs from it was given since.
if(DEFINED CACHE{VT_VERSION_FROM_PROJECT})
  if("$CACHE{${vt_version_key}}" STREQUAL "$CACHE{VT_VERSION_FROM_PROJECT}" OR "$CACHE{${vt_version_key}}" STREQUAL "")
    unset(${vt_version_key} CACHE)
  endif()
elseif(DEFINED CACHE{VELLUMTIDE_INFO_CFBundleVersion})
  # A folder configured before the version followed the project, which filled it in once.
  unset(${vt_version_key} CACHE)
endif()
if(DEFINED CACHE{${vt_version_key}})
  set(VT_VERSION_FROM_PROJECT "" CACHE INTERNAL "The version given on the command line is kept")
else()
  set(VT_VERSION_FROM_PROJECT "${PROJECT_VERSION}" CACHE INTERNAL "The version the project gave at the last configure")
endif()
vt_info_key(CFBundleShortVersionString "${PROJECT_VERSION}")
set(VELLUMTIDE_VERSION "$CACHE{${vt_version_key}}")

# vt_configure_metainfo(TEMPLATE OUTPUT): writes the AppStream metadata from TEMPLATE, which names
# @VT_DESKTOP_ID@, @VELLUMTIDE_VERSION@ and @VELLUMTIDE_RELEASE_DATE@.
function(vt_configure_metainfo template output)
  if(NOT VELLUMTIDE_RELEASE_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
    message(FATAL_ERROR "VELLUMTIDE_RELEASE_DATE is '${VELLUMTIDE_RELEASE_DATE}', not a day (YYYY-MM-DD)")
  endif()
  configure_file("${template}" "${output}" @ONLY)
endfunction()
