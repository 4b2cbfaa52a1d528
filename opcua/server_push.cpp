// The change pipeline's push into the loaded OPC UA server library.
#include "opcua/opcua_service.h"

int32_t Push_value_to_ua_server(int32_t kind, int32_t nomer, int32_t ival, double dval, uint32_t status,
                                int64_t source_ts, int64_t server_ts) {
  const auto fn = Set_new_val_to_perem;
  return fn ? fn(kind, nomer, ival, dval, status, source_ts, server_ts) : 0;
}

int32_t Push_quality_to_ua_server(int32_t nomer, uint32_t status, int64_t source_ts, int64_t server_ts) {
  const auto fn = Set_new_quality_to_perem;
  return fn ? fn(nomer, status, source_ts, server_ts) : 0;
}
