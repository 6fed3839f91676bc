"""Companion tools for :mod:`pyvarnel`."""
