#pragma once
// What a printer needs someone for, in the operator's words: one wording, whichever part found it (the
// printer's own status, a print queue's reasons, the Windows spooler).
namespace mb {

inline constexpr const char* NEEDS_PAPER = "paper out — load a new paper roll";
inline constexpr const char* NEEDS_COVER_CLOSED = "cover open — close the cover";
inline constexpr const char* NEEDS_POWER = "offline — check its power and cable";

}  // namespace mb
