// The cluster model and remote execution subsystem.
