// The model's free-up-space action.
#include <exception>

#include "app/model/DesktopAppModel.h"
#include "app/model/FileProviderSpaceCleaner.h"
#include "platform/log/Logger.h"
#include "shared/session/DesktopError.h"

namespace nimbuscrate {

// Sets isBusy and the removing-copies status before any wait, so views show the action at once;
// every exit clears isBusy, through fail or the last line.
UiTask<void> DesktopAppModel::freeUpSpace() {
    assign(state_.isBusy, true, Field::isBusy);
    clearError();
    assign(state_.status, std::string(kRemovingCopiesStatus), Field::status);

    const UiContext ctx = context();
    SpaceCleanupResult result;
    try {
        const fp::ManagerPtr manager = domains_->managerFor(domain_);
        // A missing manager for the domain is reported through fail, like an eviction error.
        if (!manager) throw DesktopError::invalidResponse();
        result = co_await FileProviderSpaceCleaner::evictMaterializedFiles(ctx, manager);
    } catch (...) {
        fail(std::current_exception());
        co_return;
    }
    const std::string message = FileProviderSpaceCleaner::spaceCleanupMessage(result);
    static const Logger logger("app.nimbuscrate.desktop", "model");
    logger.notice(message);
    // The result describes this moment: it goes after a while.
    showNotice(std::nullopt, message);
    // isBusy clears last, so observers already see the result as status.
    assign(state_.isBusy, false, Field::isBusy);
}

}  // namespace nimbuscrate
