"""Entry points that tovrel runs inside the containers it starts."""
