// Which devices the control point counts as renderers.
#include "quellon-net-common/engine/renderers.h"

#include <gtest/gtest.h>

#include "quellon-net-common/engine/resultcodes.h"

namespace {

const std::string kProduct = "urn:av-openhome-org:service:Product:1";
const std::string kAvTransport = "urn:schemas-upnp-org:service:AVTransport:1";
const std::string kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";
const std::string kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";

// Any version suffix of the Product type counts, for example ":2". A type with no version, or one
// that only begins with "Product" (ProductInfo), does not count. Having only other AV services
// does not count either.
TEST(RendererListTest, ADeviceIsARendererWhenItOffersTheProductServiceInAnyVersion) {
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{kProduct}, qnet::kSuccess},
        {{"urn:av-openhome-org:service:Product:2"}, qnet::kSuccess},
        {{"urn:av-openhome-org:service:Playlist:1", kProduct}, qnet::kSuccess},
        {{kAvTransport, kConnectionManager, kRenderingControl, kProduct}, qnet::kSuccess},
        {{kAvTransport, kConnectionManager, kRenderingControl}, qnet::kFailure},
        {{}, qnet::kFailure},
        {{"urn:av-openhome-org:service:Product"}, qnet::kFailure},
        {{"urn:av-openhome-org:service:ProductInfo:1"}, qnet::kFailure},
    };
    // Each case uses a fresh list and its own UUID, so one case's result cannot affect another.
    int index = 0;
    for (const auto& [types, result] : cases) {
        qnet::RendererList renderers;
        const std::string uuid = "uuid-" + std::to_string(index++);
        // The result is also checked through Contains, so a failed add must leave nothing listed.
        EXPECT_EQ(result, renderers.OnDeviceAdded(uuid, types)) << uuid;
        EXPECT_EQ(result == qnet::kSuccess, renderers.Contains(uuid)) << uuid;
    }
}

TEST(RendererListTest, ARendererIsListedOnceUntilItGoesAway) {
    qnet::RendererList renderers;
    EXPECT_EQ(qnet::kSuccess, renderers.OnDeviceAdded("one", {kProduct}));
    // Adding a UUID that is already listed fails, even when its types qualify.
    EXPECT_EQ(qnet::kFailure, renderers.OnDeviceAdded("one", {kProduct}));
    EXPECT_EQ(qnet::kSuccess, renderers.OnDeviceAdded("two", {kProduct}));

    renderers.OnDeviceRemoved("one");
    // Removing a UUID that was never listed is allowed and leaves "two" in place.
    renderers.OnDeviceRemoved("never-listed");
    EXPECT_FALSE(renderers.Contains("one"));
    EXPECT_TRUE(renderers.Contains("two"));
    // Once removed, the same UUID can be added again.
    EXPECT_EQ(qnet::kSuccess, renderers.OnDeviceAdded("one", {kProduct}));
}

}  // namespace
