// An agent id reaches the lineage reads parsed where it entered: they take
// the typed id, never text, so nothing below the edge checks it again.
#include <string>
#include <string_view>
#include <vector>

#include "core/id.hpp"
#include "db/certificates/lineage.hpp"

namespace {

template <class T>
concept LineageReadsTake = requires(db::Pool& p, db::certificates::LineagePass& pass, T id) {
    db::certificates::agent_holds_certificate_lineage_with_identity(p, id, std::string(),
                                                                    std::vector<std::string>());
    pass.agent_holds_lineage(id, std::string(), std::vector<std::string>());
};
static_assert(LineageReadsTake<core::AgentId> && !LineageReadsTake<std::string> &&
              !LineageReadsTake<std::string_view>);

}  // namespace
