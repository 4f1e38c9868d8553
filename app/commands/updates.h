// The five update commands. Each answers {"ok":true,"data":<status>}
// (`update_cancel` null); only `update_install` can answer an error reply
// ("update_not_ready"). Failures travel inside the status.
#pragma once

#include "app/dispatch/app_handle.h"
#include "app/dispatch/command.h"
#include "app/envelope.h"
#include "app/updates/update_service.h"
#include "platform/async_runtime.h"

namespace kiv::app::commands {

platform::Task<Envelope> update_check(AppHandle& app, updates::UpdateService& service,
                                      platform::AsyncRuntime& runtime);
platform::Task<Envelope> update_status(AppHandle& app, updates::UpdateService& service);
platform::Task<Envelope> update_cancel(updates::UpdateService& service);
platform::Task<Envelope> update_download(AppHandle& app, updates::UpdateService& service,
                                         platform::AsyncRuntime& runtime);
platform::Task<Envelope> update_install(AppHandle& app, updates::UpdateService& service,
                                        platform::AsyncRuntime& runtime);

}  // namespace kiv::app::commands
