"""Prompt getters of the agents: the Brazilian Portuguese instructions of each agent of the network."""
