// Card worker threads against the card simulator.
