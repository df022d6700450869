# The fiber layer under the guest threads: resume points, fiber stacks with their guards, sanitizer notices.
target_sources(rt_core PRIVATE fiber.cpp)
