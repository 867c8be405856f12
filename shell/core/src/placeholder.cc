// Keeps the library non-empty until its first module lands.
namespace korvel { int core_placeholder = 0; }
