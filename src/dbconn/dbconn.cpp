// The database connection subsystem.
