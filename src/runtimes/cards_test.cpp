/*
 * Compares the marshalled text of node model cards and peer catalogs with literal strings. Because
 * the strings are compared without parsing, a renamed key, a moved field or a changed escape fails
 * the test even when the JSON would mean the same.
 */
#include <gtest/gtest.h>

#include "runtimes/node.hpp"
#include "runtimes/peers.hpp"

namespace tovrani::runtimes {
namespace {

// Cards and catalogs are written in field order through the shared writer: model names
// sorted, optional fields left out, HTML-sensitive characters escaped.
TEST(CardsJson, FieldOrderAndEscapes) {
  // An optional field that is set to false is still written, as supports_thinking shows; only an
  // unset one is left out.
  NodeModelCard full{.context_window = 8192,
                     .advertised = 40960,
                     .source = "ollama_show",
                     .num_ctx = 4096,
                     .max_output = 512,
                     .thinking = "on",
                     .reasoning_effort = "high",
                     .managed_by_harness = true,
                     .supports_thinking = false};
  EXPECT_EQ(ToJSON(full).Marshal(),
            R"({"context_window":8192,"advertised":40960,"source":"ollama_show","num_ctx":4096,"max_output":512,)"
            R"("thinking":"on","reasoning_effort":"high","managed_by_harness":true,"supports_thinking":false})");
  EXPECT_EQ(ToJSON(NodeModelCard{}).Marshal(), R"({"context_window":0})");

  // The models array keeps the given order, b before a, while cards entered as z, a come out as a,
  // z. reachable is not set here, yet it is written as false.
  PeerCatalog cat{.Host = "h:1",
                  .Name = "n<&>",
                  .Models = {"node:h:1/b", "node:h:1/a"},
                  .VisionWire = true,
                  .Cards = {{"z", NodeModelCard{.context_window = 1}}, {"a", NodeModelCard{}}},
                  .CheckedAt = 7};
  EXPECT_EQ(ToJSON(cat).Marshal(),
            R"({"host":"h:1","name":"n\u003c\u0026\u003e","models":["node:h:1/b","node:h:1/a"],"vision_wire":true,)"
            R"("cards":{"a":{"context_window":0},"z":{"context_window":1}},"reachable":false,"checked_at":7})");
}

}  // namespace
}  // namespace tovrani::runtimes
