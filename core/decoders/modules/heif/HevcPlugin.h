// An HEVC decoder for libheif that runs libde265 with worker threads. libheif 1.15's own
// libde265 plugin starts one worker, so a single-tile picture decodes on one core; this one
// is registered on each context with a higher priority.
#pragma once

struct heif_context;
struct heif_decoder_plugin;

namespace pellcore {

// The plugin; its worker count is the hardware thread count clamped to 1..8.
const heif_decoder_plugin& HevcThreadedPlugin();

// Makes the context prefer the plugin for HEVC items; false when libheif refuses it.
bool UseThreadedHevc(heif_context* context);
// The same with half the workers, above it, for the tiles of a grid that libheif decodes on
// several threads at once (eight tiles of eight workers each crowd the cores).
bool UseTileHevc(heif_context* context);

}  // namespace pellcore
