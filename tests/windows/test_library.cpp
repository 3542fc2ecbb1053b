// A tiny DLL for the SharedLibrary test: one exported function.
extern "C" __declspec(dllexport) int zfg_test_answer(int x) { return 2 * x + 1; }
