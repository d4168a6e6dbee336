# One interface target that carries the language level, warnings and defines of every target.
add_library(mealbrook_common INTERFACE)
target_compile_features(mealbrook_common INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(mealbrook_common INTERFACE -Wall -Wextra -pedantic -Wshadow -Wnon-virtual-dtor)
endif()
if(WIN32)
  target_compile_definitions(mealbrook_common INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endif()
# A compiler cache when one is installed: a second build of the same sources (CI on a machine that built
# them before, a sanitizer build after a branch switch) takes seconds per file instead of minutes.
find_program(MEALBROOK_CCACHE ccache)
if(MEALBROOK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${MEALBROOK_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${MEALBROOK_CCACHE})
endif()
