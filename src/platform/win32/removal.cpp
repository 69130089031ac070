// The mirror's services. This build does not mirror yet (its conventions say
// so, and no switch reaches these): each refuses as unsupported, so that a
// removal is never half-safe here.
#include <windows.h>

#include "platform/os.h"

namespace platform::os {

int FileCopier::Examine(const std::string&, const std::vector<std::string>&, const std::string&,
                        std::vector<DestinationEntry>&) {
    return ERROR_NOT_SUPPORTED;
}

bool FileCopier::SourceHas(const std::string&) { return true; }

int FileCopier::Remove(const std::string&, const RemovalSteps&, std::string& failedAt) {
    failedAt.clear();
    return ERROR_NOT_SUPPORTED;
}

}  // namespace platform::os
