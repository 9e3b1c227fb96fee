# Strict warnings for our own targets only; third-party headers come in as system includes.
function(velta_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(VELTA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 at -O2 takes asio's coroutine frames (aligned new, sized delete) for a
  # mismatched pair.
  target_compile_options(${target} PRIVATE
    $<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-mismatched-new-delete>)
  # Batched (unity) builds put several files in one; GCC then takes each file's
  # anonymous-namespace types for a header's and warns when another type holds them.
  # C++ only: the C compiler refuses the option (generated protocol code is C).
  if(CMAKE_UNITY_BUILD)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Qt habits that catch mistakes at compile time.
function(velta_qt_strict target)
  velta_strict(${target})
  target_compile_definitions(${target} PRIVATE
    QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
endfunction()
