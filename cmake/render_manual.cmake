# Renders the manual page as plain text with CR LF line ends, for the
# Windows zip (MANUAL.txt): its Windows edition (register W: the Windows
# section first, cmd prompts, nothing that holds on Linux only), plain
# ASCII, no bold or underline by overstriking, so Notepad and `type` show
# it as it is.
#   cmake -DGROFF=groff -DIN=doc/rivlet.1 -DOUT=MANUAL.txt -P render_manual.cmake
execute_process(COMMAND "${GROFF}" -t -man -Tascii -P-cbou -rW1 "${IN}"
                OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR text STREQUAL "")
  message(FATAL_ERROR "groff could not render ${IN}: ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
