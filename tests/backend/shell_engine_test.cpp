// The engine features the shell sets, looked up in the WebKit it runs on.
#include "shell/internal.hpp"

#include <gtest/gtest.h>

using tarnowick::shell::detail::find_feature;
using tarnowick::shell::detail::idle_collections_feature;

namespace {

TEST(EngineFeature, IdleCollectionsAreKnownByTheirName) {
    // If a WebKit update renamed it, the shell would leave it on, and the page's heap would
    // grow under steady output again.
    WebKitFeature* feature = find_feature(idle_collections_feature);
    ASSERT_NE(feature, nullptr);
    EXPECT_EQ(webkit_feature_get_identifier(feature), idle_collections_feature);
    webkit_feature_unref(feature);
}

TEST(EngineFeature, UnknownNameFindsNone) {
    EXPECT_EQ(find_feature("NoSuchFeatureInAnyRelease"), nullptr);
    EXPECT_EQ(find_feature(""), nullptr);
    // an identifier is matched whole
    EXPECT_EQ(find_feature("OpportunisticSweeping"), nullptr);
}

}  // namespace
