# Builds the other kind of cache (per-stage against stationary) at this
# build's shape, scalar, compiler and flags, runs vesk_stage_identity in both
# and requires the same workspace to the byte.
#   cmake -DSOURCE_DIR=.. -DWORK_DIR=.. -DTHIS=<this build's vesk_stage_identity>
#         -DOTHER_STAGE_CACHE=ON|OFF -DSTATE_DIM=.. -DINPUT_DIM=.. -DHORIZON=.. -DSCALAR=..
#         -DARCH=.. -DREFERENCE_FP=.. -DCXX=.. -DCXX_FLAGS=.. -DBUILD_TYPE=.. -DGENERATOR=..
#         -P stage_identity_check.cmake

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DVESK_STATE_DIM=${STATE_DIM} -DVESK_INPUT_DIM=${INPUT_DIM} -DVESK_HORIZON=${HORIZON}
    -DVESK_SCALAR=${SCALAR} "-DVESK_ARCH=${ARCH}" -DVESK_REFERENCE_FP=${REFERENCE_FP}
    -DVESK_STAGE_CACHE=${OTHER_STAGE_CACHE} -DVESK_PROBLEM=)
run(${CMAKE_COMMAND} --build ${WORK_DIR} --target vesk_stage_identity)
run(${THIS} ${WORK_DIR}/this.txt)
run(${WORK_DIR}/tests/vesk_stage_identity ${WORK_DIR}/other.txt)
file(READ ${WORK_DIR}/this.txt this)
file(READ ${WORK_DIR}/other.txt other)
if(NOT this STREQUAL other)
  message(FATAL_ERROR "the per-stage sweep filled with the stationary matrices and the stationary "
                      "one end in different workspaces (${WORK_DIR}/this.txt, other.txt)")
endif()
string(LENGTH "${this}" length)
message(STATUS "the same workspace to the byte (${length} hex characters)")
