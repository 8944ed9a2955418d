# Installing Montra and its Debian package. `cmake --install <build>` puts the program, its data files, the
# desktop entry, the icons and the AppStream metadata under the prefix; `cmake --build <build> --target
# package` (scripts/package) makes montra_<version>_amd64.deb of the same files for /usr.
#
# The layout is the one the program looks for (core/paths.cpp): the data files in share/montra beside the
# bin folder of the executable, so /usr/bin/montra reads /usr/share/montra.

include(GNUInstallDirs)

# The application's id: the desktop entry's and the AppStream metadata's file names.
set(MONTRA_APP_ID "app.montra.Montra")
# The project's licence in SPDX form. The repository grants none yet: change this with the licence file.
set(MONTRA_LICENSE "LicenseRef-proprietary")
# The AppStream release date of this version; a package build may pin it with SOURCE_DATE_EPOCH.
string(TIMESTAMP MONTRA_RELEASE_DATE "%Y-%m-%d" UTC)

set(montra_desktop_dir ${PROJECT_SOURCE_DIR}/data/desktop)
set(montra_share ${CMAKE_INSTALL_DATADIR}/montra)

# ---- The program and what it reads at run time ----
install(TARGETS montra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/ui.html ${PROJECT_SOURCE_DIR}/data/montra_whisper.py
  DESTINATION ${montra_share})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/docs ${PROJECT_SOURCE_DIR}/data/agent_skills
  DESTINATION ${montra_share})
# build_info.json stands in for the source checkout an installed program has not: the revision and time
# of the build that the page shows (desk/code_stamp.cpp).
install(CODE "
  execute_process(COMMAND git -C \"${PROJECT_SOURCE_DIR}\" rev-parse --short HEAD
    OUTPUT_VARIABLE montra_rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(TIMESTAMP montra_time \"%s\" UTC)
  if(montra_rev STREQUAL \"\")
    set(montra_rev_json null)
  else()
    set(montra_rev_json \"\\\"\${montra_rev}\\\"\")
  endif()
  set(montra_info \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${montra_share}/build_info.json\")
  message(STATUS \"Installing: \${montra_info}\")
  file(WRITE \"\${montra_info}\" \"{\\\"rev\\\": \${montra_rev_json}, \\\"time\\\": \${montra_time}}\\n\")
")

# ==== The native window's module (montra-window.so) ====
# Installed where the program loads it from (MONTRA_WINDOW_LIBDIR in src/desk/app); the package carries
# it. The package's dependencies are read from the executable alone (below), so
# the web view stays an alternative to the browser rather than a requirement.
if(TARGET montra_window)
  install(TARGETS montra_window LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/montra)
endif()
# ==== end of the native window's module ====

# ---- The desktop: menu entry, icons, AppStream metadata ----
# The entry names the program by its full path, which is known only when installing (--prefix).
install(CODE "
  set(montra_exe \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/montra\")
  file(READ \"${montra_desktop_dir}/montra.desktop.in\" montra_entry)
  string(REPLACE \"@MONTRA_INSTALLED_EXE@\" \"\${montra_exe}\" montra_entry \"\${montra_entry}\")
  set(montra_entry_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/${MONTRA_APP_ID}.desktop\")
  message(STATUS \"Installing: \${montra_entry_file}\")
  file(WRITE \"\${montra_entry_file}\" \"\${montra_entry}\")
")
configure_file(${montra_desktop_dir}/montra.metainfo.xml.in ${PROJECT_BINARY_DIR}/desktop/${MONTRA_APP_ID}.metainfo.xml
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/desktop/${MONTRA_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${montra_desktop_dir}/montra.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Bitmap sizes for the menus that want them, drawn from the SVG when a renderer is at hand.
find_program(MONTRA_RSVG rsvg-convert)
find_program(MONTRA_CONVERT NAMES magick convert)
set(montra_icon_pngs)
foreach(size 32 48 64 128 256)
  set(png ${PROJECT_BINARY_DIR}/desktop/icons/${size}/montra.png)
  if(MONTRA_RSVG)
    set(render ${MONTRA_RSVG} -w ${size} -h ${size} -o ${png} ${montra_desktop_dir}/montra.svg)
  elseif(MONTRA_CONVERT)
    math(EXPR density "96 * ${size} / 128 * 2")
    set(render ${MONTRA_CONVERT} -background none -density ${density} ${montra_desktop_dir}/montra.svg
      -resize ${size}x${size} -depth 8 ${png})
  else()
    break()
  endif()
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/desktop/icons/${size}
    COMMAND ${render}
    DEPENDS ${montra_desktop_dir}/montra.svg
    VERBATIM)
  list(APPEND montra_icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
if(montra_icon_pngs)
  add_custom_target(montra_icons ALL DEPENDS ${montra_icon_pngs})
endif()

# The desktop entry as the default prefix would install it, for the validators the tests run.
file(READ ${montra_desktop_dir}/montra.desktop.in montra_entry)
string(REPLACE "@MONTRA_INSTALLED_EXE@" "${CMAKE_INSTALL_FULL_BINDIR}/montra" montra_entry "${montra_entry}")
file(WRITE ${PROJECT_BINARY_DIR}/desktop/${MONTRA_APP_ID}.desktop "${montra_entry}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${montra_desktop_dir}/montra.desktop.in)

# ---- The Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME montra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Montra developers")
set(CPACK_PACKAGE_CONTACT "The Montra developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "editing desk for travel footage, shared with an AI assistant")
# The long description; cpack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Montra opens a folder of videos and photos as a project: thumbnails and proxies
made in the background, clips picked and cut on a storyboard that an AI
assistant edits too, and a film rendered with ffmpeg. The footage is only read.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The shared libraries come from the executable (MontraCPack.cmake); the tools it runs, the fonts it asks
# fontconfig for and its window are named here: a GTK web view, or a Chromium for the app-mode window.
set(MONTRA_DEB_DEPENDS "ffmpeg, fontconfig, libwebkit2gtk-4.1-0 | chromium")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, zenity")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/MontraCPack.cmake CONTENT "
# Written by cmake/Install.cmake: cpack reads it before it packs.
set(montra_exe \"$<TARGET_FILE:montra>\")
set(montra_depends \"${MONTRA_DEB_DEPENDS}\")
set(montra_shlib_dir \"${PROJECT_BINARY_DIR}/shlibdeps\")
include(\"${PROJECT_SOURCE_DIR}/cmake/ShlibDepends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/MontraCPack.cmake)
include(CPack)
