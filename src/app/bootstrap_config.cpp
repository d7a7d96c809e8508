/*
 * Gathers the build constants into one configuration object on first use, and hands out the two
 * key settings directly as views.
 */
#include "app/bootstrap_config.h"

#include "app/bootstrap_config_values.h"
#include "sentry/build_settings.h"

const BootstrapConfig& bootstrapBuildConfig() {
    // Values are matched to the struct's fields by position; every field is a string, so two
    // swapped lines would still compile.
    static const BootstrapConfig config{
        bootstrap::build::version, bootstrap::build::buildTime,
        bootstrap::build::buildId, bootstrap::build::manifestUrl,
        bootstrap::build::helpUrl, bootstrap::build::javaMainClass,
        bootstrap::build::gameId,  bootstrap::build::secondGameId,
        sentry::build::host,       sentry::build::project,
        sentry::build::key,
    };
    return config;
}

const BootstrapConfig& BootstrapBuildConfig = bootstrapBuildConfig();

namespace bootstrap {

std::string_view logSealPublicKey() {
    return build::logSealPublicKey;
}

std::string_view manifestTrustedKeys() {
    return build::manifestTrustedKeys;
}

}  // namespace bootstrap
