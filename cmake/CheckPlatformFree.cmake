# cmake -DROOT=<src folder> -P CheckPlatformFree.cmake
# Fails, naming each file and line, when a C++ source or header under ROOT,
# outside ROOT/shell and ROOT/platform, includes a header of POSIX or of
# another particular system, or mentions _WIN32 (a branch on the system).
# Everything system-specific belongs behind platform/*.h or shell/shell.h.
if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "CheckPlatformFree: ROOT must name a folder (got '${ROOT}')")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# Headers of POSIX and of particular systems (the C and C++ standard
# headers, <cstdio>, <csignal>, <ctime>..., are allowed everywhere).
set(system_headers
  "unistd\\.h" "fcntl\\.h" "sys/[^>]*" "pthread\\.h" "dirent\\.h" "poll\\.h" "signal\\.h"
  "netinet/[^>]*" "arpa/[^>]*" "net/[^>]*" "spawn\\.h" "pwd\\.h" "grp\\.h" "netdb\\.h"
  "termios\\.h" "execinfo\\.h" "strings\\.h" "dlfcn\\.h" "sched\\.h" "semaphore\\.h"
  "syslog\\.h" "libgen\\.h" "glob\\.h" "fnmatch\\.h" "ifaddrs\\.h" "mqueue\\.h" "utime\\.h"
  "windows\\.h" "winsock2\\.h" "ws2tcpip\\.h" "io\\.h" "direct\\.h" "process\\.h"
  "shlobj\\.h" "linux/[^>]*" "mach/[^>]*")
list(JOIN system_headers "|" alternatives)
set(include_pattern "^[ \t]*#[ \t]*include[ \t]*<(${alternatives})>")

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*.cpp" "${ROOT}/*.cc" "${ROOT}/*.h"
     "${ROOT}/*.hpp")
list(SORT files)
set(found "")
set(count 0)
foreach(rel ${files})
  if(rel MATCHES "^(shell|platform)/")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  file(STRINGS "${ROOT}/${rel}" lines)
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    if(line MATCHES "${include_pattern}")
      string(APPEND found "  ${rel}:${n}: includes a system header: ${line}\n")
    elseif(line MATCHES "_WIN32")
      string(APPEND found "  ${rel}:${n}: branches on _WIN32: ${line}\n")
    endif()
  endforeach()
endforeach()

if(found)
  message(FATAL_ERROR "System-specific code outside src/shell and src/platform "
                      "(move it behind a platform header):\n${found}")
endif()
if(count EQUAL 0)
  # Nothing looked at is no proof of anything: a wrong ROOT must not pass.
  message(FATAL_ERROR "CheckPlatformFree: no source file outside shell/ and platform/ under ${ROOT}")
endif()
message(STATUS "${count} files checked: none outside shell/ and platform/ is system-specific")
