// The host-name rules of the online service redirection.
#include "korvane/net/redirect.h"
#include "tests/korvane/net/fake_game.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* REPLACEMENT = "orvenet.example.net";

struct Case {
    const char* host;
    bool orvenet;
    bool dns_redirected;
    bool set_address_redirected;
};

TEST(Redirect, ServiceHostsAndTheSandbox) {
    const std::string suffix = KRVN_SERVICE_DOMAIN_SUFFIX;
    const std::string ten = "0123456789" + suffix, nine = "012345678" + suffix,
                      eleven = "0123456789a" + suffix, tail = ten + ".example",
                      upper = "0123456789.HARMONIXMUSIC.COM", bare = suffix.substr(1);
    const Case cases[] = {
        {ten.c_str(), true, true, true},
        {nine.c_str(), true, false, false},
        {eleven.c_str(), true, false, false},
        {suffix.c_str(), true, false, false},
        {bare.c_str(), true, false, false},
        {tail.c_str(), true, false, false},
        {upper.c_str(), true, false, false},
        {KRVN_SANDBOX_HOST, true, false, true}, // the sandbox only where addresses are set
        {"other.example.com", true, false, false},
        {"", true, false, false},
        {ten.c_str(), false, false, false}, // switched off: everything passes unchanged
        {KRVN_SANDBOX_HOST, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.orvenet ? " on" : " off"));
        fake_reset();
        config.EnableOrvenet = c.orvenet;
        strcpy(config.OrvenetAddress, REPLACEMENT);
        fake.dns_result = 11;
        fake.set_address_result = 22;
        int object;
        EXPECT_EQ(StartDNSLookupHook(&object, c.host), 11);
        u8 record[8] = {};
        EXPECT_EQ(SetAddressHook(record, c.host), 22);
        ASSERT_EQ(fake.dns_hosts.size(), 1u);
        ASSERT_EQ(fake.set_address_texts.size(), 1u);
        EXPECT_EQ(fake.dns_hosts[0], c.dns_redirected ? REPLACEMENT : c.host);
        EXPECT_EQ(fake.set_address_texts[0], c.set_address_redirected ? REPLACEMENT : c.host);
        EXPECT_EQ(fake.dns_objects[0], &object);
        EXPECT_EQ(fake.set_address_objects[0], record);
    }
}

TEST(Redirect, NullHostPassesThrough) {
    fake_reset();
    config.EnableOrvenet = 1;
    u8 record[8] = {};
    StartDNSLookupHook(nullptr, nullptr);
    SetAddressHook(record, nullptr);
    EXPECT_EQ(fake.dns_hosts[0], "(null)");
    EXPECT_EQ(fake.set_address_texts[0], "(null)");
}

} // namespace
