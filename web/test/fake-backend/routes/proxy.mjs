// Endpoint family of the fake backend (filled in by the feature that uses it).
export const proxyRoutes = []
