// Keeps the stand-in library non-empty when every real package is present.
namespace ws_test_stubs { int unused = 0; }
