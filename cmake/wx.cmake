# Two interface targets over FindwxWidgets (this CMake has no imported wx
# targets): tamby::wxbase for everything headless, tamby::wxgui for app/ and
# the GUI tests only.

find_package(wxWidgets 3.2 REQUIRED COMPONENTS base)
add_library(tamby_wxbase INTERFACE)
add_library(tamby::wxbase ALIAS tamby_wxbase)
target_include_directories(tamby_wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(tamby_wxbase INTERFACE ${wxWidgets_DEFINITIONS} wxUSE_GUI=0)
target_compile_options(tamby_wxbase INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(tamby_wxbase INTERFACE ${wxWidgets_LIBRARIES})

# Forget the first answer so the second search runs wx-config again.
unset(wxWidgets_FOUND)
unset(wxWidgets_LIBRARIES)
unset(wxWidgets_INCLUDE_DIRS)
unset(wxWidgets_DEFINITIONS)
unset(wxWidgets_CXX_FLAGS)
# A static wxWidgets (the Windows build) links its libraries in dependency
# order and names the HTML library that XRC's handlers need.
if(wxWidgets_USE_STATIC)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS xrc html core xml base)
else()
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS core xrc xml base)
endif()
add_library(tamby_wxgui INTERFACE)
add_library(tamby::wxgui ALIAS tamby_wxgui)
target_include_directories(tamby_wxgui SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(tamby_wxgui INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(tamby_wxgui INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(tamby_wxgui INTERFACE ${wxWidgets_LIBRARIES})
