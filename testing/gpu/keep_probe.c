// A module of nothing but this function, which the kit's test opens and closes to see whether
// KeepLoadedModules keeps a module loaded after its last dlclose.
int teglo_keep_probe(void);
int teglo_keep_probe(void) { return 1; }
