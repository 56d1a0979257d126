// The vision tool as the models see it. The texts are addressed to models and are part of the
// behaviour: change them only on purpose, and update the golden file with them.
#include "brelm/tools/vision/vision.hpp"

namespace tovrani::brelm::tools::vision {

constexpr brelm::ToolDecl<Handler> kVisionAnalyze = {
    {"vision_analyze",
     brelm::Approval::kReadOnly,
     R"~(Analyze an image with a vision model. Accepts http(s) URL, project-relative file path, or data URL.)~",
     R"~({"url":{"type":"string","description":"Image source"},"prompt":{"type":"string","description":"What to analyze (optional)"},"max_tokens":{"type":"integer","description":"Response budget (default 500)"}})~",
     {"url"},
     {}},
    brelm::Handle};

}  // namespace tovrani::brelm::tools::vision
