# The chat-channel text path on its own: the platform formatter with its
# fenced-block reader and the Telegram HTML builder and its address reader, and the Telegram plugin's
# readers and length cut. The fuzz targets and the text benchmark build it
# without the rest of the component.
set(QUROUI_CHANNEL_TEXT_SOURCES
  ${PROJECT_SOURCE_DIR}/src/quroui_channel/autolinks.cpp
  ${PROJECT_SOURCE_DIR}/src/quroui_channel/formatter.cpp
  ${PROJECT_SOURCE_DIR}/src/quroui_channel/markdown_fences.cpp
  ${PROJECT_SOURCE_DIR}/src/quroui_channel/telegram_html.cpp
  ${PROJECT_SOURCE_DIR}/src/quroui_channel/error.cpp
  ${PROJECT_SOURCE_DIR}/src/quroui_db/error.cpp
  ${PROJECT_SOURCE_DIR}/src/quroui_channel/plugins/telegram/helpers.cpp
  ${PROJECT_SOURCE_DIR}/src/quroui_channel/plugins/telegram/json_skim.cpp)
