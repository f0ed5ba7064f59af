// libnvqqx_x64.so is assembled from the support libraries under deps/ (linked
// whole) and the consumer's own sources in this directory. This translation
// unit anchors the shared library target.
