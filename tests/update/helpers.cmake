# Helper programs of the self-update tests (included from tests/CMakeLists.txt
# after update_tests exists):
# - update_app_old / update_app_new: the start sequence up to the update check
#   (update_app_main.cpp), linked against the real update code, built with the
#   program's version and with a newer one, for the whole update cycle;
# - update_probe: runs the update check once and tells by its exit status
#   whether the check returned or ended the process;
# - kivo-sign, the release tool, run by the tests as a release would.
set(KIVO_TEST_NEW_VERSION "${KIVO_APP_VERSION}.1")

add_executable(update_probe ${CMAKE_CURRENT_LIST_DIR}/update_probe_main.cpp)
target_link_libraries(update_probe PRIVATE kivo_core)

add_executable(update_app_old ${CMAKE_CURRENT_LIST_DIR}/update_app_main.cpp)
target_link_libraries(update_app_old PRIVATE kivo_main kivo_core)

# The same update sources again, compiled with the newer version.
add_library(kivo_update_next STATIC
  ${CMAKE_SOURCE_DIR}/src/core/upgrade.cpp
  ${CMAKE_SOURCE_DIR}/src/core/update_lock.cpp
  ${CMAKE_SOURCE_DIR}/src/core/app_env.cpp
  ${CMAKE_SOURCE_DIR}/src/main/do_arg.cpp)
target_include_directories(kivo_update_next PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(kivo_update_next PUBLIC
  KIVO_APP_VERSION="${KIVO_TEST_NEW_VERSION}"
  KIVO_UPDATE_HOST="${KIVO_UPDATE_HOST}"
  KIVO_UPDATE_PUBLIC_KEY="")
target_link_libraries(kivo_update_next PUBLIC ostrel_base ostrel kivo_platform kivo_common)
add_executable(update_app_new ${CMAKE_CURRENT_LIST_DIR}/update_app_main.cpp)
target_link_libraries(update_app_new PRIVATE kivo_update_next)

# They use no GUI library: leave the unused ones out, so they start quickly.
foreach(t update_probe update_app_old update_app_new)
  target_link_options(${t} PRIVATE -Wl,--as-needed)
endforeach()

if(TARGET update_tests)
  # doArg lives in the process entry's library.
  target_link_libraries(update_tests PRIVATE kivo_main)
  add_dependencies(update_tests update_probe update_app_old update_app_new kivo-sign)
  target_compile_definitions(update_tests PRIVATE
    KIVO_UPDATE_PROBE="$<TARGET_FILE:update_probe>"
    KIVO_UPDATE_APP_OLD="$<TARGET_FILE:update_app_old>"
    KIVO_UPDATE_APP_NEW="$<TARGET_FILE:update_app_new>"
    KIVO_TEST_NEW_VERSION="${KIVO_TEST_NEW_VERSION}"
    KIVO_SIGN_TOOL="$<TARGET_FILE:kivo-sign>")
endif()
