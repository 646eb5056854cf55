# A test authority and a code-signing leaf under it (made once per build tree with openssl), and
# veilcast_signed_dll(target) that signs a fake vendor DLL with osslsigncode. The tests trust the
# authority in their Wine prefix and install the signed copies in its system directory.
find_program(VEILCAST_OPENSSL openssl REQUIRED)
find_program(VEILCAST_OSSLSIGNCODE osslsigncode REQUIRED)

set(VEILCAST_FAKES_DIR ${CMAKE_BINARY_DIR}/tests/fakes)
set(authority_dir ${VEILCAST_FAKES_DIR}/authority)
if(NOT EXISTS ${authority_dir}/chain.pem)
  file(MAKE_DIRECTORY ${authority_dir})
  file(WRITE ${authority_dir}/leaf.ext "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
  set(steps
    "req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout ca.key -out ca.pem -subj /CN=veilcast-test-authority -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
    "req -newkey rsa:2048 -nodes -sha256 -keyout leaf.key -out leaf.csr -subj /CN=veilcast-test-vendor"
    "x509 -req -sha256 -days 3650 -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile leaf.ext -out leaf.pem"
    "x509 -in ca.pem -outform DER -out ca.der")
  foreach(step ${steps})
    separate_arguments(args UNIX_COMMAND "${step}")
    execute_process(COMMAND ${VEILCAST_OPENSSL} ${args} WORKING_DIRECTORY ${authority_dir}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "openssl ${step} failed")
    endif()
  endforeach()
  file(READ ${authority_dir}/leaf.pem leaf)
  file(READ ${authority_dir}/ca.pem ca)
  file(WRITE ${authority_dir}/chain.pem "${leaf}${ca}")
endif()

# <output name>.dll stays unsigned; <output name>.signed.dll is the signed copy.
function(veilcast_signed_dll target)
  get_target_property(name ${target} OUTPUT_NAME)
  set(signed ${VEILCAST_FAKES_DIR}/${name}.signed.dll)
  add_custom_command(OUTPUT ${signed}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${signed}
    COMMAND ${VEILCAST_OSSLSIGNCODE} sign -certs ${authority_dir}/chain.pem -key ${authority_dir}/leaf.key
            -h sha256 -n "veilcast test vendor" -in $<TARGET_FILE:${target}> -out ${signed}
    DEPENDS ${target} VERBATIM)
  add_custom_target(${target}_signed DEPENDS ${signed})
endfunction()

# Two TLS servers' certificates for 127.0.0.1 (the installer's HTTPS download tests): one issued
# by the test authority, one self-signed that nothing trusts.
if(NOT EXISTS ${authority_dir}/tls-untrusted.pem)
  file(WRITE ${authority_dir}/tls.ext "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:127.0.0.1\n")
  set(steps
    "req -newkey rsa:2048 -nodes -sha256 -keyout tls-server.key -out tls-server.csr -subj /CN=127.0.0.1"
    "x509 -req -sha256 -days 3650 -in tls-server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile tls.ext -out tls-server.pem"
    "req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout tls-untrusted.key -out tls-untrusted.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:127.0.0.1 -addext extendedKeyUsage=serverAuth")
  foreach(step ${steps})
    separate_arguments(args UNIX_COMMAND "${step}")
    execute_process(COMMAND ${VEILCAST_OPENSSL} ${args} WORKING_DIRECTORY ${authority_dir}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "openssl ${step} failed")
    endif()
  endforeach()
endif()
