/*
 * Defines the service type and ID strings; the maker's are composed by the two helpers during
 * static initialization.
 */
#include "quellon-net-common/quellon-net/servicetypes.h"

#include "quellon-net-common/engine/maker.h"

namespace {

// For example, "QuellonNet" gives "urn:" + token + ":service:QuellonNet:1"; the ID form below
// drops ":1" and uses ":serviceId:".
std::string MakerServiceType(const char* name) {
    return std::string("urn:") + qnet::kMakerDomainToken + ":service:" + name + ":1";
}

std::string MakerServiceId(const char* name) {
    return std::string("urn:") + qnet::kMakerDomainToken + ":serviceId:" + name;
}

}  // namespace

const std::string PRODUCT_SERVICE_TYPE = "urn:av-openhome-org:service:Product:1";
const std::string PRODUCT_SERVICE_ID = "urn:av-openhome-org:serviceId:Product";

const std::string QUELLONNETDEVICE_SERVICE_TYPE = MakerServiceType("QuellonNetDevice");
const std::string QUELLONNETDEVICE_SERVICE_ID = MakerServiceId("QuellonNetDevice");

const std::string QUELLONNET_SERVICE_TYPE = MakerServiceType("QuellonNet");
const std::string QUELLONNET_SERVICE_ID = MakerServiceId("QuellonNet");
const std::string QUELLONNETAMPLIFIER_SERVICE_TYPE = MakerServiceType("QuellonNetAmplifier");
const std::string QUELLONNETAMPLIFIER_SERVICE_ID = MakerServiceId("QuellonNetAmplifier");
