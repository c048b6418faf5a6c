# gzip -n of IN into OUT, written beside OUT first so a failed run leaves no
# half file under the final name.
execute_process(COMMAND ${GZIP} -n -9 -c ${IN} OUTPUT_FILE ${OUT}.part RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.part)
  message(FATAL_ERROR "gzip of ${IN} failed: ${rc}")
endif()
file(RENAME ${OUT}.part ${OUT})
