# The application shell: GTK 3 + WebKitGTK 4.1 window, the embedded web UI, the page
# bridge and the native dialogs. Built twice: the product, and the automation build the
# end-to-end tests drive through WebKitWebDriver.
pkg_check_modules(SHELL_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
enable_language(ASM)
find_program(TARNOWICK_NODE node REQUIRED)

# Development only: the window loads the Vite dev server instead of the embedded files.
option(TARNOWICK_DEV_SERVER "Load the UI from the dev server on port 1420 (never in a product build)" OFF)

# The web UI, built by Vite into dist/ (type checking belongs to the UI's own suite).
file(GLOB_RECURSE TARNOWICK_UI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
set(TARNOWICK_SHELL_GEN ${CMAKE_BINARY_DIR}/generated/shell)
set(TARNOWICK_UI_STAMP ${TARNOWICK_SHELL_GEN}/ui.stamp)
add_custom_command(
  OUTPUT ${TARNOWICK_UI_STAMP}
  COMMAND ${TARNOWICK_NODE} ${CMAKE_SOURCE_DIR}/node_modules/vite/bin/vite.js build
          --config ${CMAKE_SOURCE_DIR}/ui/vite.config.ts --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${TARNOWICK_UI_STAMP}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${TARNOWICK_UI_SOURCES} ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Building the web UI"
  VERBATIM)

add_executable(tarnowick_asset_gen ${CMAKE_SOURCE_DIR}/src/shell/gen/asset_gen.cpp)
target_link_libraries(tarnowick_asset_gen PRIVATE PkgConfig::DEPS)

add_custom_command(
  OUTPUT ${TARNOWICK_SHELL_GEN}/assets.S ${TARNOWICK_SHELL_GEN}/assets_index.cpp
  COMMAND tarnowick_asset_gen ${CMAKE_SOURCE_DIR}/dist ${TARNOWICK_SHELL_GEN}
  DEPENDS tarnowick_asset_gen ${TARNOWICK_UI_STAMP}
  COMMENT "Embedding the web UI"
  VERBATIM)

# The pure parts (asset table, file access), which unit tests link without a window.
add_library(tarnowick_shell_core STATIC
  ${CMAKE_SOURCE_DIR}/src/shell/assets.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/file_scope.cpp
  ${TARNOWICK_SHELL_GEN}/assets_index.cpp
  ${TARNOWICK_SHELL_GEN}/assets.S)
target_link_libraries(tarnowick_shell_core PUBLIC tarnowick_core)

set(TARNOWICK_SHELL_SOURCES
  ${CMAKE_SOURCE_DIR}/src/shell/shell.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/delivery.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/dialogs.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/automation.cpp)
foreach(variant IN ITEMS product automation)
  if(variant STREQUAL "product")
    set(lib tarnowick_shell)
    set(automation 0)
  else()
    set(lib tarnowick_shell_automation)
    set(automation 1)
  endif()
  add_library(${lib} STATIC ${TARNOWICK_SHELL_SOURCES})
  target_link_libraries(${lib} PUBLIC tarnowick_shell_core tarnowick_core PkgConfig::SHELL_DEPS)
  target_compile_definitions(${lib} PRIVATE TARNOWICK_AUTOMATION=${automation})
  if(TARNOWICK_DEV_SERVER)
    target_compile_definitions(${lib} PRIVATE TARNOWICK_DEV_SERVER=1)
  endif()
endforeach()

add_executable(tarnowick ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(tarnowick PRIVATE tarnowick_core tarnowick_shell)
add_executable(tarnowick-automation ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(tarnowick-automation PRIVATE tarnowick_core tarnowick_shell_automation)
