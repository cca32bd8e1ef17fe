// Placeholder of an area without sources yet.
