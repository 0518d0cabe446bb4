// placeholder, replaced as the subsystem grows
