"""A short tour of what Vantrel does today."""
import Vantrel


def main() -> None:
    print("Vantrel exports:", ", ".join(Vantrel.__all__))
    print("sum_as_string(2, 3) ->", repr(Vantrel.sum_as_string(2, 3)))
    try:
        Vantrel.sum_as_string("two", 3)
    except TypeError as error:
        print("sum_as_string('two', 3) raises TypeError:", error)


if __name__ == "__main__":
    main()
