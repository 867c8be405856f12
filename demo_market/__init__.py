"""The demo marketplace: a small stand-in for the marketplace, on loopback only.

Run it with ``python -m demo_market`` (see README.md for the seller protocol,
the buyer page and the driver API).
"""
