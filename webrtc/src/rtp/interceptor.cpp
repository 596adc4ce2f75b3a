/*
 * Builds a connection's interceptors by running the registered factories in order, and registers
 * the default set. Factories run once per build, so connections sharing a registry get separate
 * interceptors.
 */
#include "rtp/interceptor.hpp"

#include "rtp/report_interceptors.hpp"
#include "rtp/transport_feedback_interceptor.hpp"

namespace zb::webrtc {

std::vector<std::unique_ptr<Interceptor>> InterceptorRegistry::build(
    const InterceptorContext& context) const {
  std::vector<std::unique_ptr<Interceptor>> built;
  for (const auto& factory : factories_) {
    // A factory may decline by returning null: the three defaults yield two interceptors when no
    // transport-wide extension was negotiated.
    if (auto interceptor = factory(context)) built.push_back(std::move(interceptor));
  }
  return built;
}

void register_default_interceptors(MediaEngine& engine, InterceptorRegistry& registry) {
  // This is the overload taking the engine alone, not recursion. Nothing here removes duplicates,
  // so a second call on one registry doubles its factories.
  register_default_interceptors(engine);
  registry.add([](const InterceptorContext& context) -> std::unique_ptr<Interceptor> {
    return std::make_unique<ReceiverReportInterceptor>(context.local_ssrc);
  });
  registry.add([](const InterceptorContext& context) -> std::unique_ptr<Interceptor> {
    return std::make_unique<SenderReportInterceptor>(*context.wall);
  });
  // Only when the extension was negotiated: without it no packet could be reported on.
  registry.add([](const InterceptorContext& context) -> std::unique_ptr<Interceptor> {
    if (!context.transport_wide_extension_id) return nullptr;
    return std::make_unique<TransportFeedbackInterceptor>(context.local_ssrc,
                                                          *context.transport_wide_extension_id);
  });
}

}  // namespace zb::webrtc
