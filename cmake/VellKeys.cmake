# The verification keys of the library. Dev and test builds make their own at configure time
# (build/keys, never committed); a release passes its public key blob with
# -DVELL_MANIFEST_PUBLIC_KEY=<file>.
set(VELL_MANIFEST_PUBLIC_KEY "" CACHE FILEPATH "Public key blob (148 bytes) that verifies manifests")
set(VELL_KEYS_DIR ${CMAKE_BINARY_DIR}/keys)
execute_process(COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/make_dev_keys.py
                        ${VELL_KEYS_DIR} "${VELL_MANIFEST_PUBLIC_KEY}"
                RESULT_VARIABLE vell_keys_result)
if(NOT vell_keys_result EQUAL 0)
  message(FATAL_ERROR "The verification keys could not be made (scripts/make_dev_keys.py)")
endif()
