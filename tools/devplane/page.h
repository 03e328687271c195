#pragma once

namespace tarvek::devplane {

// The page served on GET /: one self-contained HTML document (inline style
// and script, nothing fetched from elsewhere) that polls /dev/state and
// queues commands through /dev/commands. Its source is page.html.
extern const char kPage[];

}  // namespace tarvek::devplane
