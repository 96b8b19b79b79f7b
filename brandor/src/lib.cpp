// The JNI entry points of the host classes velatrix.brandor.Brandor3D and velatrix.brandor.BrandorExt.
