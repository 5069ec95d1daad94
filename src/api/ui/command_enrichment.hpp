#pragma once
// The short target, renewal id and outcome shown beside a Vesko command in
// the Veskos page and the Manage page's Vesko drawer. Pure: it reads the
// stored payload and result texts only, and a text that does not read just
// leaves its field empty.
#include <optional>
#include <string>

namespace api::ui::veskos {

struct CommandEnrichment {
    std::optional<std::string> target;
    std::optional<std::string> renewal_id;
    std::optional<std::string> detail;
    bool operator==(const CommandEnrichment&) const = default;
};

CommandEnrichment command_enrichment(const std::string& status, const std::string& payload,
                                     const std::optional<std::string>& result);

}  // namespace api::ui::veskos
