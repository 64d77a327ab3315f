# Cheaper builds: ccache when it is installed, and precompiled headers for the
# headers that cost the most to parse again in every unit (GoogleTest, Qt).

option(QVR_PRECOMPILED_HEADERS "Precompile the GoogleTest and Qt headers of the targets that use them" ON)

# ccache, unless another launcher was chosen. Its sloppiness settings let it
# cache units compiled with a precompiled header too; without them it would
# compile every such unit again.
find_program(QVR_CCACHE ccache)
if(QVR_CCACHE AND (NOT CMAKE_CXX_COMPILER_LAUNCHER OR CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$"))
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${QVR_CCACHE})
endif()

# Headers nearly every test unit includes; parsed once per target instead of
# once per unit.
set(QVR_PCH_TEST_HEADERS <gtest/gtest.h> <chrono> <filesystem> <functional> <memory> <optional> <string> <thread>
                         <vector>)
# The Qt headers the window's units share.
set(QVR_PCH_QT_HEADERS <QApplication> <QCoreApplication> <QLineEdit> <QPlainTextEdit> <QPushButton> <QString>
                       <QTableView> <QWidget>)

function(qvr_precompile_headers ATarget)
  if(QVR_PRECOMPILED_HEADERS)
    target_precompile_headers(${ATarget} PRIVATE ${ARGN})
  endif()
endfunction()

# The tests' own code mostly sets up and waits; optimising it costs about a
# third of its compile time and buys nothing. The code under test (the
# component and the tool's libraries) keeps the build type's flags.
option(QVR_OPTIMIZE_TEST_CODE "Compile the test executables and their helpers with the build type's optimisation" OFF)

# Every executable and library defined in ADirectory (tests/<layer>) gets the
# test headers, and the Qt headers too when it uses Qt; and, unless
# QVR_OPTIMIZE_TEST_CODE, no optimisation.
function(qvr_set_up_test_targets ADirectory)
  get_property(Targets DIRECTORY ${ADirectory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(Target ${Targets})
    get_target_property(Type ${Target} TYPE)
    if(NOT Type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
      continue()
    endif()
    if(NOT QVR_OPTIMIZE_TEST_CODE)
      # After the build type's flags on the command line, so it wins.
      target_compile_options(${Target} PRIVATE -O0)
    endif()
    get_target_property(Libraries ${Target} LINK_LIBRARIES)
    if(Libraries MATCHES "Qt6::|qvr_lora_window")
      qvr_precompile_headers(${Target} ${QVR_PCH_TEST_HEADERS} ${QVR_PCH_QT_HEADERS})
    elseif(QVR_PRECOMPILED_HEADERS)
      # The test targets without Qt compile with the same flags: the first one
      # precompiles the headers and the others take its result.
      get_property(Owner GLOBAL PROPERTY QVR_PCH_TEST_OWNER)
      if(Owner)
        target_precompile_headers(${Target} REUSE_FROM ${Owner})
      else()
        qvr_precompile_headers(${Target} ${QVR_PCH_TEST_HEADERS})
        set_property(GLOBAL PROPERTY QVR_PCH_TEST_OWNER ${Target})
      endif()
    endif()
  endforeach()
endfunction()

# Debug information: "full" (-g) for a debugger, or "lines" (-g1: line tables
# and function names, enough for sanitizer and crash stack traces) at about
# half the compile time of the heavier units. The test command uses "lines".
set(QVR_DEBUG_INFO "full" CACHE STRING "Debug information: full or lines")
set_property(CACHE QVR_DEBUG_INFO PROPERTY STRINGS full lines)
if(QVR_DEBUG_INFO STREQUAL "lines")
  foreach(Config DEBUG RELWITHDEBINFO)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_${Config} "${CMAKE_CXX_FLAGS_${Config}}")
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_C_FLAGS_${Config} "${CMAKE_C_FLAGS_${Config}}")
  endforeach()
elseif(NOT QVR_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "QVR_DEBUG_INFO must be full or lines, not \"${QVR_DEBUG_INFO}\"")
endif()
