"""Controller simulator: plays the management controller's host channel for tests."""
