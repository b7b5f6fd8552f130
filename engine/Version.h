#pragma once

namespace raredazo {

// The product version shown to users, hosts and stored documents.
const char* ProductVersion();

}  // namespace raredazo
