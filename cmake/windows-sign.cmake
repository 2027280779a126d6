# Signs one Windows file in place with Authenticode (SHA-256), through osslsigncode:
#   cmake -DOSSLSIGNCODE=… -DFILE=… -DPKCS12=… -DPASSWORD_FILE=… [-DTIMESTAMP_URL=…] -P windows-sign.cmake
# The package target runs it on the executable and on the MSI when OLVIO_SIGN_PKCS12
# is set (cmake/windows-packaging.cmake); the tests run it with a throwaway
# certificate. The password is read from its file by osslsigncode, never put on a
# command line, where other users would see it. With TIMESTAMP_URL the signature
# carries an RFC 3161 timestamp, so it stays valid after the certificate expires.
# NB: the description is plain ASCII: osslsigncode writes it as an IA5String, which
# cannot carry the "ç" (Windows would show its UTF-8 bytes as other letters).
foreach(variable OSSLSIGNCODE FILE PKCS12 PASSWORD_FILE)
  if("${${variable}}" STREQUAL "")
    message(FATAL_ERROR "windows-sign.cmake: ${variable} is not set")
  endif()
endforeach()
set(timestamp "")
if(NOT "${TIMESTAMP_URL}" STREQUAL "")
  set(timestamp -ts "${TIMESTAMP_URL}")
endif()
file(REMOVE "${FILE}.signed")
execute_process(
  COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${PKCS12}" -readpass "${PASSWORD_FILE}" -h sha256
          -n "Olvio Garcom" ${timestamp} -in "${FILE}" -out "${FILE}.signed"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  file(REMOVE "${FILE}.signed")
  message(FATAL_ERROR "Signing ${FILE} failed (osslsigncode ${status}):\n${output}")
endif()
file(RENAME "${FILE}.signed" "${FILE}")
message(STATUS "Signed ${FILE}")
