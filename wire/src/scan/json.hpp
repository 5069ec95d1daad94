#pragma once
// Reading descriptions of the scan records, for the families that embed a
// scan result (agent reports).
#include "core/json/read.hpp"
#include "scan/v1.hpp"

namespace wire::scan::v1 {

const json::Record<ChainCert>& json_description(json::tag<ChainCert>);
const json::Record<CertInfo>& json_description(json::tag<CertInfo>);
const json::Record<ServedConfiguration>& json_description(json::tag<ServedConfiguration>);
const json::Record<Protocol>& json_description(json::tag<Protocol>);
const json::Record<Cipher>& json_description(json::tag<Cipher>);
const json::Record<HstsResult>& json_description(json::tag<HstsResult>);
const json::Record<Finding>& json_description(json::tag<Finding>);
const json::Record<ScanResult>& json_description(json::tag<ScanResult>);

}  // namespace wire::scan::v1
