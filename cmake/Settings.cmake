# Compiler settings shared by every target: warnings, hardening and the optional sanitizers.
add_library(tavlo_settings INTERFACE)
target_compile_options(tavlo_settings INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(tavlo_settings INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# Hardening as Debian builds its packages: a stack protector, relocations read-only and bound
# at start, and fortified libc calls. Fortify needs the optimiser and gets in the sanitizers'
# way, so Debug and sanitizer builds go without it.
target_compile_options(tavlo_settings INTERFACE -fstack-protector-strong)
target_link_options(tavlo_settings INTERFACE -Wl,-z,relro -Wl,-z,now)
if(TAVLO_SANITIZE STREQUAL "")
  target_compile_options(tavlo_settings INTERFACE $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                                                  $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

if(TAVLO_SANITIZE STREQUAL "address")
  target_compile_options(tavlo_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(tavlo_settings INTERFACE -fsanitize=address,undefined)
elseif(TAVLO_SANITIZE STREQUAL "thread")
  # asio fences with atomic_thread_fence, which TSan cannot see; its own locks cover those paths.
  target_compile_options(tavlo_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(tavlo_settings INTERFACE -fsanitize=thread)
elseif(NOT TAVLO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVLO_SANITIZE must be empty, 'address' or 'thread'")
endif()
