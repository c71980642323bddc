/*
 * Fixes the exact bytes json::encode writes, including the newline that ends each document, and
 * checks that json::parse reports bad text through ok().
 */
#include <gtest/gtest.h>

#include "json/json.h"

namespace {

TEST(Json, EncodingRules) {
    struct Case {
        std::string name;
        std::string got;
        std::string want;
    };
    // Ordered and Value get the same two fields in the same order, so the differing outputs come
    // from the type alone: Value sorts its keys, Ordered keeps insertion order.
    json::Ordered record;
    record["zeta"] = 1;
    record["alpha"] = "x";
    json::Value map{{"zeta", 1}, {"alpha", "x"}};
    // The literals around \xff are split because a hex escape would otherwise take in the
    // following "b" as another digit.
    const Case cases[] = {
        {"html characters escaped", json::encode(json::Value("<a href=\"x\">&</a>")),
         "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"\n"},
        {"map keys ascending", json::encode(map), "{\"alpha\":\"x\",\"zeta\":1}\n"},
        {"record keeps field order", json::encode(record), "{\"zeta\":1,\"alpha\":\"x\"}\n"},
        {"null list", json::encode(json::Value{{"files", nullptr}}), "{\"files\":null}\n"},
        {"empty list", json::encode(json::Value{{"files", json::Value::array()}}), "{\"files\":[]}\n"},
        {"invalid utf-8 replaced",
         json::encode(json::Value(std::string("a\xff"
                                              "b"))),
         "\"a\xef\xbf\xbd"
         "b\"\n"},
        {"control characters", json::encode(json::Value(std::string("\x01\n"))), "\"\\u0001\\n\"\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Json, ParseRejectsMalformed) {
    EXPECT_TRUE(json::parse(R"({"a":[1,2]})").ok());
    for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul"}) EXPECT_FALSE(json::parse(bad).ok()) << bad;
}

}  // namespace
