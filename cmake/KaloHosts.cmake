# The service's hosts: built-in settings, defined here once and handed to the
# code as one generated header, common/service_hosts.h (target service_hosts).
# The defaults lie under a reserved domain that never resolves, so that no
# build sends a user's token to a host nobody here controls; a release build
# sets the real names.
set(KALO_DEFAULT_API_HOST "api.kalo-brio.invalid")
set(KALO_DEFAULT_DOWNLOAD_HOST "download.kalo-brio.invalid")
set(KALO_DEFAULT_WEB_HOST "www.kalo-brio.invalid")
set(KALO_DEFAULT_FRONT_HOST_1 "front1.kalo-brio.invalid")
set(KALO_DEFAULT_FRONT_HOST_2 "front2.kalo-brio.invalid")
set(KALO_DEFAULT_FRONT_ORIGIN_1 "origin1.kalo-brio.invalid")
set(KALO_DEFAULT_FRONT_ORIGIN_2 "origin2.kalo-brio.invalid")
set(KALO_API_HOST "${KALO_DEFAULT_API_HOST}" CACHE STRING "API host of the service")
set(KALO_DOWNLOAD_HOST "${KALO_DEFAULT_DOWNLOAD_HOST}" CACHE STRING "Download host of the service (releases)")
# The public release mirror: a code-hosting site whose repository
# <owner>/kalo-brio carries every release and its manifest.
set(KALO_DEFAULT_MIRROR_HOST "mirror.kalo-brio.invalid")
set(KALO_DEFAULT_MIRROR_OWNER "kalo-brio")
set(KALO_MIRROR_HOST "${KALO_DEFAULT_MIRROR_HOST}" CACHE STRING "Host of the public release mirror")
set(KALO_MIRROR_OWNER "${KALO_DEFAULT_MIRROR_OWNER}" CACHE STRING "Owner of the kalo-brio repository on the release mirror")
if(NOT KALO_MIRROR_OWNER MATCHES "^[A-Za-z0-9]([A-Za-z0-9_.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "KALO_MIRROR_OWNER must be an account name (letters, digits, _ . -), not \"${KALO_MIRROR_OWNER}\"")
endif()
set(KALO_WEB_HOST "${KALO_DEFAULT_WEB_HOST}" CACHE STRING "Web host of the service (the privacy policy's page)")
set(KALO_FRONT_HOST_1 "${KALO_DEFAULT_FRONT_HOST_1}" CACHE STRING "First front host of the API")
set(KALO_FRONT_HOST_2 "${KALO_DEFAULT_FRONT_HOST_2}" CACHE STRING "Second front host of the API")
set(KALO_FRONT_ORIGIN_1 "${KALO_DEFAULT_FRONT_ORIGIN_1}" CACHE STRING "Origin name the first front host's certificate must list")
set(KALO_FRONT_ORIGIN_2 "${KALO_DEFAULT_FRONT_ORIGIN_2}" CACHE STRING "Origin name the second front host's certificate must list")

# The front hosts the API client races besides the API host, as the
# comma-separated text it reads (names outside the front hosts are ignored).
set(KALO_API_FRONT_HOSTS "${KALO_FRONT_HOST_1},${KALO_FRONT_HOST_2}" CACHE STRING "Front hosts the API client tries, comma-separated")
if(NOT KALO_API_FRONT_HOSTS MATCHES "^[A-Za-z0-9., -]*$")
  message(FATAL_ERROR "KALO_API_FRONT_HOSTS must be host names separated by commas, not \"${KALO_API_FRONT_HOSTS}\"")
endif()

# Each value lands in a C++ string literal and in addresses: a DNS name only.
foreach(setting IN ITEMS API_HOST DOWNLOAD_HOST MIRROR_HOST WEB_HOST FRONT_HOST_1 FRONT_HOST_2 FRONT_ORIGIN_1 FRONT_ORIGIN_2)
  if(NOT KALO_${setting} MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    message(FATAL_ERROR "KALO_${setting} must be a DNS host name, not \"${KALO_${setting}}\"")
  endif()
endforeach()
# The app compares a certificate's names lower-cased with the origins.
foreach(setting IN ITEMS FRONT_ORIGIN_1 FRONT_ORIGIN_2)
  string(TOLOWER "${KALO_${setting}}" lowered)
  if(NOT lowered STREQUAL KALO_${setting})
    message(FATAL_ERROR "KALO_${setting} must be in lower case, not \"${KALO_${setting}}\"")
  endif()
endforeach()

# The fallback tunnel's three built-in entries: each server's address and
# the name of its handshake, and the user id they share. The defaults are
# documentation addresses and reserved names; the user id is a credential,
# so it is a setting too, with the service's published value as default.
set(KALO_DEFAULT_TUNNEL_ADDRESS_1 "192.0.2.10")
set(KALO_DEFAULT_TUNNEL_ADDRESS_2 "198.51.100.10")
set(KALO_DEFAULT_TUNNEL_ADDRESS_3 "203.0.113.10")
set(KALO_DEFAULT_TUNNEL_SERVER_NAME_1 "msk1.kalo-brio.invalid")
set(KALO_DEFAULT_TUNNEL_SERVER_NAME_2 "pol2.kalo-brio.invalid")
set(KALO_DEFAULT_TUNNEL_SERVER_NAME_3 "ams1.kalo-brio.invalid")
set(KALO_DEFAULT_TUNNEL_USER_ID "3d0c1f2a-6e5b-4a17-8c93-5f2e0b7d1c64")
foreach(n IN ITEMS 1 2 3)
  set(KALO_TUNNEL_ADDRESS_${n} "${KALO_DEFAULT_TUNNEL_ADDRESS_${n}}" CACHE STRING "Server address of built-in tunnel entry ${n}")
  set(KALO_TUNNEL_SERVER_NAME_${n} "${KALO_DEFAULT_TUNNEL_SERVER_NAME_${n}}" CACHE STRING "Handshake server name of built-in tunnel entry ${n}")
  # The entries must pass the app's own entry rules.
  if(NOT KALO_TUNNEL_ADDRESS_${n} MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "KALO_TUNNEL_ADDRESS_${n} must be an IPv4 address, not \"${KALO_TUNNEL_ADDRESS_${n}}\"")
  endif()
  if(NOT KALO_TUNNEL_SERVER_NAME_${n} MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)+$")
    message(FATAL_ERROR "KALO_TUNNEL_SERVER_NAME_${n} must be a lower-case DNS name, not \"${KALO_TUNNEL_SERVER_NAME_${n}}\"")
  endif()
endforeach()
set(KALO_TUNNEL_USER_ID "${KALO_DEFAULT_TUNNEL_USER_ID}" CACHE STRING "User id the built-in tunnel entries share")
# CMake's expressions have no counted repeats: the groups are spelled out.
foreach(n IN ITEMS 4 8 12)
  string(REPEAT "[0-9a-f]" ${n} hex${n})
endforeach()
if(NOT KALO_TUNNEL_USER_ID MATCHES "^${hex8}-${hex4}-${hex4}-${hex4}-${hex12}$")
  message(FATAL_ERROR "KALO_TUNNEL_USER_ID must be a lower-case UUID, not \"${KALO_TUNNEL_USER_ID}\"")
endif()

# The two service domains that route-quality measurement nodes lie under.
set(KALO_DEFAULT_QUALITY_DOMAIN_1 "q1.kalo-brio.invalid")
set(KALO_DEFAULT_QUALITY_DOMAIN_2 "q2.kalo-brio.invalid")
foreach(n IN ITEMS 1 2)
  set(KALO_QUALITY_DOMAIN_${n} "${KALO_DEFAULT_QUALITY_DOMAIN_${n}}" CACHE STRING "Service domain ${n} of route-quality measurement nodes")
  if(NOT KALO_QUALITY_DOMAIN_${n} MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)+$")
    message(FATAL_ERROR "KALO_QUALITY_DOMAIN_${n} must be a lower-case DNS name, not \"${KALO_QUALITY_DOMAIN_${n}}\"")
  endif()
endforeach()
# The SHA-256 digest of the survey object that quality nodes serve at
# /.well-known/kalo-quality-v1. The default is that of the object the test
# stand-in serves (docs/protocol.md, "Quality node survey").
set(KALO_DEFAULT_SURVEY_DIGEST "e11360251d1173650cdcd20f111d8f1ca2e412f572e8b36a4dc067121c1799b8")
set(KALO_SURVEY_DIGEST "${KALO_DEFAULT_SURVEY_DIGEST}" CACHE STRING "SHA-256 (64 lower-case hex digits) of the quality nodes' survey object")
string(REPEAT "[0-9a-f]" 64 hex64)
if(NOT KALO_SURVEY_DIGEST MATCHES "^${hex64}$")
  message(FATAL_ERROR "KALO_SURVEY_DIGEST must be 64 lower-case hexadecimal digits, not \"${KALO_SURVEY_DIGEST}\"")
endif()

# The service's Telegram bot: its user name (with "@") and the link that
# opens it. The link's default lies under the reserved domain too.
set(KALO_DEFAULT_BOT_HANDLE "@kalo_brio_bot")
set(KALO_DEFAULT_BOT_LINK "https://t.kalo-brio.invalid/kalo_brio_bot")
set(KALO_BOT_HANDLE "${KALO_DEFAULT_BOT_HANDLE}" CACHE STRING "User name of the service's Telegram bot, with its @")
set(KALO_BOT_LINK "${KALO_DEFAULT_BOT_LINK}" CACHE STRING "HTTPS link that opens the service's Telegram bot")
if(NOT KALO_BOT_HANDLE MATCHES "^@[A-Za-z0-9_]+$")
  message(FATAL_ERROR "KALO_BOT_HANDLE must be @ and a Telegram user name, not \"${KALO_BOT_HANDLE}\"")
endif()
if(NOT KALO_BOT_LINK MATCHES "^https://[A-Za-z0-9.-]+/[A-Za-z0-9_]+$")
  message(FATAL_ERROR "KALO_BOT_LINK must be an https link to a bot, not \"${KALO_BOT_LINK}\"")
endif()

# The invite links of the service's users' chat and news channel in
# Telegram: one pair for each of the five platform sets (1 Android and
# Fuchsia, 2 iOS, 3 Windows, 4 macOS, 5 Linux). Defaults under the reserved
# domain, as for the bot.
foreach(n IN ITEMS 1 2 3 4 5)
  set(KALO_DEFAULT_TELEGRAM_CHAT_LINK_${n} "https://t.kalo-brio.invalid/+kalo_chat_${n}")
  set(KALO_DEFAULT_TELEGRAM_CHANNEL_LINK_${n} "https://t.kalo-brio.invalid/+kalo_channel_${n}")
  set(KALO_TELEGRAM_CHAT_LINK_${n} "${KALO_DEFAULT_TELEGRAM_CHAT_LINK_${n}}" CACHE STRING "HTTPS invite link of the users' chat in Telegram, platform set ${n}")
  set(KALO_TELEGRAM_CHANNEL_LINK_${n} "${KALO_DEFAULT_TELEGRAM_CHANNEL_LINK_${n}}" CACHE STRING "HTTPS invite link of the news channel in Telegram, platform set ${n}")
  foreach(setting IN ITEMS TELEGRAM_CHAT_LINK_${n} TELEGRAM_CHANNEL_LINK_${n})
    # A public name ("name") or an invite ("+hash", "joinchat/hash").
    if(NOT KALO_${setting} MATCHES "^https://[A-Za-z0-9.-]+/(\\+|joinchat/)?[A-Za-z0-9_-]+$")
      message(FATAL_ERROR "KALO_${setting} must be an https link to a Telegram chat or channel, not \"${KALO_${setting}}\"")
    endif()
  endforeach()
endforeach()

# The service's web panel, where e-mail users renew their subscription: one
# host for Russian and one for every other language.
set(KALO_DEFAULT_WEB_PANEL_HOST_RU "panel-ru.kalo-brio.invalid")
set(KALO_DEFAULT_WEB_PANEL_HOST_EN "panel.kalo-brio.invalid")
set(KALO_WEB_PANEL_HOST_RU "${KALO_DEFAULT_WEB_PANEL_HOST_RU}" CACHE STRING "Web panel host for Russian")
set(KALO_WEB_PANEL_HOST_EN "${KALO_DEFAULT_WEB_PANEL_HOST_EN}" CACHE STRING "Web panel host for every other language")
foreach(setting IN ITEMS WEB_PANEL_HOST_RU WEB_PANEL_HOST_EN)
  if(NOT KALO_${setting} MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    message(FATAL_ERROR "KALO_${setting} must be a DNS host name, not \"${KALO_${setting}}\"")
  endif()
endforeach()

# The support e-mail address the home screen's support contact shows.
set(KALO_DEFAULT_SUPPORT_EMAIL "support@kalo-brio.invalid")
set(KALO_SUPPORT_EMAIL "${KALO_DEFAULT_SUPPORT_EMAIL}" CACHE STRING "Support e-mail address shown to users")
if(NOT KALO_SUPPORT_EMAIL MATCHES "^[A-Za-z0-9._%+-]+@[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "KALO_SUPPORT_EMAIL must be an e-mail address, not \"${KALO_SUPPORT_EMAIL}\"")
endif()

# configure_file rewrites the header only when its text changes, so a new
# configure run rebuilds nothing.
configure_file("${PROJECT_SOURCE_DIR}/common/service_hosts.h.in"
               "${CMAKE_BINARY_DIR}/generated/common/service_hosts.h" @ONLY)
add_library(service_hosts INTERFACE)
target_include_directories(service_hosts INTERFACE "${CMAKE_BINARY_DIR}/generated")
